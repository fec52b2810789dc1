#pragma once

class ScryRequest;

namespace KorvaPHP {
class PhpException;
}

namespace Scry {

// Reports every PHP error and thrown exception of a collected request as SCRY_ERROR,
// at once, with a backtrace.
class ErrorHandler {
  public:
    explicit ErrorHandler(ScryRequest& request) : request_(request) {}

    bool rinit();
    void rshutdown() {}
    void reportPhpError(int type, const char* file, unsigned int line, const char* message);
    void reportPhpException(const KorvaPHP::PhpException& exception);

    // 1 notices, 2 warnings and deprecations, 3 everything else.
    static unsigned severity(int type);

  private:
    ScryRequest& request_;
};

}  // namespace Scry
