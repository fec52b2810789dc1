#include "engine/korvaphp_redaction.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "engine/korvaphp_sensitive_data.h"
#include "engine/korvaphp_utils.h"

namespace KorvaPHP {

namespace {

// Words that make a key's value a secret wherever they appear in it, in any letter case;
// written in lower case.
constexpr std::array<std::string_view, 16> kSecretWords{
    "password", "passwd",     "passphrase", "pwd",         "secret",     "token", "api_key",    "apikey",
    "api-key",  "access_key", "accesskey",  "private_key", "privatekey", "auth",  "credential", "session",
};

// Request variables that carry credentials whatever their names say: the authorization
// headers, the basic-auth password, the digest answer, and the cookie header, which
// carries the session cookie. Apache repeats them with "REDIRECT_" before the name
// after each internal redirect.
constexpr std::array<std::string_view, 5> kSecretRequestVariables{
    "HTTP_AUTHORIZATION", "HTTP_PROXY_AUTHORIZATION", "PHP_AUTH_PW", "PHP_AUTH_DIGEST", "HTTP_COOKIE",
};
constexpr std::string_view kRedirectPrefix = "REDIRECT_";

// Arrays nested deeper than this are masked whole rather than searched (a reference
// cycle nests without end).
constexpr int kMaxDepth = 32;

char lowered(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string_view view_of(const zend_string* text) {
    return {ZSTR_VAL(text), ZSTR_LEN(text)};
}

// `out` becomes what a #[\SensitiveParameter] argument becomes.
void mask(zval* out, const zval* value) {
    const SensitiveDataHandler* handler = SensitiveDataHandler::instance();
    if (!handler) {
        ZVAL_NULL(out);
        return;
    }
    handler->mask(out, const_cast<zval*>(value));
}

// The arrays from the searched value down to the one being searched.
struct ArrayPath {
    std::array<const HashTable*, kMaxDepth> arrays{};
    bool contains(const HashTable* array, int depth) const {
        return std::find(arrays.begin(), arrays.begin() + depth, array) != arrays.begin() + depth;
    }
};

bool holds_secret(const HashTable* array, int depth, ArrayPath& path) {
    if (depth >= kMaxDepth) return true;
    path.arrays[static_cast<size_t>(depth)] = array;
    zend_string* key;
    zval* value;
    ZEND_HASH_FOREACH_STR_KEY_VAL_IND(const_cast<HashTable*>(array), key, value) {
        if (key && Redaction::secret_name(view_of(key))) return true;
        ZVAL_DEREF(value);
        if (Z_TYPE_P(value) != IS_ARRAY) continue;
        // An array that contains itself holds no key that was not searched already.
        if (path.contains(Z_ARRVAL_P(value), depth + 1)) continue;
        if (holds_secret(Z_ARRVAL_P(value), depth + 1, path)) return true;
    }
    ZEND_HASH_FOREACH_END();
    return false;
}

bool holds_secret(const HashTable* array, int depth) {
    ArrayPath path;
    return holds_secret(array, depth, path);
}

// `out` becomes a copy of `array` whose secrets are masked.
void copy_masked(zval* out, const HashTable* array, int depth) {
    array_init_size(out, zend_hash_num_elements(array));
    zend_ulong index;
    zend_string* key;
    zval* value;
    ZEND_HASH_FOREACH_KEY_VAL_IND(const_cast<HashTable*>(array), index, key, value) {
        ZVAL_DEREF(value);
        zval entry;
        if ((key && Redaction::secret_name(view_of(key))) ||
            (Z_TYPE_P(value) == IS_ARRAY && depth + 1 >= kMaxDepth)) {
            mask(&entry, value);
        } else if (Z_TYPE_P(value) == IS_ARRAY && holds_secret(Z_ARRVAL_P(value), depth + 1)) {
            copy_masked(&entry, Z_ARRVAL_P(value), depth + 1);
        } else {
            ZVAL_COPY(&entry, value);
        }
        if (key) {
            zend_hash_update(Z_ARRVAL_P(out), key, &entry);
        } else {
            zend_hash_index_update(Z_ARRVAL_P(out), index, &entry);
        }
    }
    ZEND_HASH_FOREACH_END();
}

}  // namespace

Redaction::Redaction() {
    bool exists = false;
    // Read from the setting itself: no session function (nor any user code) runs.
    const char* name = zend_ini_string_ex("session.name", sizeof("session.name") - 1, 0, &exists);
    if (exists && name) sessionName_ = name;
}

bool Redaction::secret_name(std::string_view key) {
    // Lowered once, not letter by letter for every word: the words are in lower case.
    std::string name(key.size(), '\0');
    std::transform(key.begin(), key.end(), name.begin(), lowered);
    return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                       [&name](std::string_view word) { return name.find(word) != std::string::npos; });
}

bool Redaction::secret_element(std::string_view superglobal, std::string_view key) const {
    if (superglobal == "_SERVER" || superglobal == "_ENV") {
        std::string_view name = key;
        while (name.substr(0, kRedirectPrefix.size()) == kRedirectPrefix)
            name.remove_prefix(kRedirectPrefix.size());
        if (std::find(kSecretRequestVariables.begin(), kSecretRequestVariables.end(), name) !=
            kSecretRequestVariables.end()) {
            return true;
        }
    }
    return (!sessionName_.empty() && key == sessionName_) || secret_name(key);
}

void Redaction::element_to_protobuf(korva::protobuf::KorvaPHP::ZVal& message, std::string_view superglobal,
                                    std::string_view key, const zval* value) const {
    if (!secret_element(superglobal, key)) {
        value_to_protobuf(message, value);
        return;
    }
    zval masked;
    mask(&masked, value);
    zval_to_protobuf(message, &masked);
    zval_ptr_dtor(&masked);
}

void Redaction::value_to_protobuf(korva::protobuf::KorvaPHP::ZVal& message, const zval* value) {
    if (value) ZVAL_DEREF(value);
    if (!value || Z_TYPE_P(value) != IS_ARRAY || !holds_secret(Z_ARRVAL_P(value), 0)) {
        zval_to_protobuf(message, value);
        return;
    }
    zval copy;
    copy_masked(&copy, Z_ARRVAL_P(value), 0);
    zval_to_protobuf(message, &copy);
    zval_ptr_dtor(&copy);
}

}  // namespace KorvaPHP
