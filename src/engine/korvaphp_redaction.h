#pragma once

// Credentials never leave the process in clear. Values that are secrets by where they
// are (the authorization headers, the basic-auth password, the cookie header, the
// session cookie) or by the name of their key (anything named like a password, token,
// key or credential) are sent as a QuorixSensitiveValue, as #[\SensitiveParameter]
// arguments are; their keys are kept.

#include <string_view>

#include "core/php_engine.h"

namespace korva::protobuf::KorvaPHP {
class ZVal;
}

namespace KorvaPHP {

class Redaction {
  public:
    // Takes the session cookie's name from the "session.name" setting of the request; the
    // object holds no memory of its own, so that an engine bailout leaves nothing behind,
    // and lives only while the request's settings stay as they are.
    Redaction();

    // Whether a key names a secret: it contains one of the secret words, in any letter case.
    static bool secret_name(std::string_view key);
    // Whether element `key` of superglobal `superglobal` ("_SERVER", ...) is a secret as a whole.
    bool secret_element(std::string_view superglobal, std::string_view key) const;

    // Fills `message` from element `key` of a superglobal, masked when it is a secret.
    void element_to_protobuf(korva::protobuf::KorvaPHP::ZVal& message, std::string_view superglobal,
                             std::string_view key, const zval* value) const;
    // Fills `message` from a value whose arrays may hold secrets under their keys, at any depth.
    static void value_to_protobuf(korva::protobuf::KorvaPHP::ZVal& message, const zval* value);

  private:
    std::string_view sessionName_;
};

}  // namespace KorvaPHP
