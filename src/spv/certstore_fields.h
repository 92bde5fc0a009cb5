#pragma once
// What the store listings of every platform share: a certificate's fields as
// the settings screen shows them, and the thumbprint as the user passes it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "spv/certstore.h"
#include "spv/tls_keys.h"

namespace norvane::spv {

// The fields of a DER certificate, HasPrivateKey left false; nullopt when it
// does not parse.
std::optional<StoreCertInfo> describeCert(std::string_view der);

// SHA-1 of the bytes (20 bytes).
std::string sha1(std::string_view der);

// The thumbprint's bytes, hexadecimal in either case; the decoder's error
// ("encoding/hex: odd length hex string") otherwise.
core::Result<std::string> decodeThumbprint(std::string_view hex);

// The session for a store certificate `der` whose handshake `signer` signs;
// `releaseKey` lets go of the key, when the session closes or when this
// fails.
core::Result<Session> sessionWithStoreKey(const Endpoints& where, std::string_view der,
                                          const std::shared_ptr<ExternalSigner>& signer,
                                          const std::function<void()>& releaseKey);

}  // namespace norvane::spv
