#include "spv/token_session.h"
