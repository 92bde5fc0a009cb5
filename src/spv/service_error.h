#pragma once
// How the SPV service reports failures: HTTP 5xx answers, and error records
// sent with status 200 in place of a document.
#include <string>
#include <string_view>

#include "core/error.h"

namespace norvane::spv {

// The identity of every "server error: <status>" error; the HTTP status code
// is the error's code().
extern const core::Error ErrServerError;

// "server error: 503 Service Unavailable", recognised by is(ErrServerError),
// with code() == statusCode.
core::Error serverError(int statusCode, std::string_view status);

// True when a download answer is the service's JSON error record rather than
// a document: a JSON content type, or a body that starts with "{".
bool looksLikeServiceError(std::string_view contentType, std::string_view body);

// The record's message: "titlu - eroare", or "eroare" alone without a title.
// Fails with "unexpected response: <cause>" when the body is not the record,
// and "unexpected JSON response: <body>" when it carries no "eroare".
core::Result<std::string> parseServiceError(std::string_view body);

}  // namespace norvane::spv
