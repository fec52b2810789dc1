#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/php_engine.h"
#include "support/zend/zend_values.h"

namespace korva::protobuf::KorvaPHP {
class StackTraceFrame;
}

namespace KorvaPHP {

class PhpFrame;

// The observed call stack at one moment, innermost frame first.
class StackTrace {
  public:
    class Frame {
      public:
        Frame() = default;
        Frame(Frame&& other) noexcept;
        Frame& operator=(Frame&&) = delete;
        Frame(const Frame&) = delete;
        ~Frame();

        ZendString function;
        ZendString file;
        uint32_t line = 0;
        zval* arguments = nullptr;  // owned array, only when taken with arguments
    };

    StackTrace(const PhpFrame& top, bool withArguments);
    StackTrace(StackTrace&&) noexcept = default;
    StackTrace(const StackTrace&) = delete;

    const std::vector<Frame>& frames() const { return frames_; }
    void dump(std::string& buffer) const;
    std::string dump() const;

    // Names the function and place of `frame` in `out`; false (function "???") for a frame
    // that has ended, whose arguments are gone.
    static bool describe(const PhpFrame& frame, Frame& out);
    // Writes frame `index` into its wire form (without arguments).
    static void to_protobuf(const Frame& frame, uint32_t index,
                            korva::protobuf::KorvaPHP::StackTraceFrame& out);

  private:
    std::vector<Frame> frames_;
};

// A self-contained snapshot of a thrown exception: class, code, message,
// place of the throw and, when configured, the stack trace.
class PhpException {
  public:
    explicit PhpException(zend_object& object);
    explicit PhpException(zval& object);
    PhpException(PhpException&&) noexcept = default;
    PhpException(const PhpException&) = delete;

    const ZendString& class_name() const { return className_; }
    const ZendString& file() const { return file_; }
    uint32_t line() const { return line_; }
    const ZendString& code() const { return code_; }
    const ZendString& message() const { return message_; }
    const StackTrace* stack_trace() const { return stackTrace_.get(); }
    std::string dump() const;

  private:
    void init(zend_object& object);

    ZendString className_;
    ZendString file_;
    uint32_t line_ = 0;
    ZendString code_;
    ZendString message_;
    std::unique_ptr<StackTrace> stackTrace_;
};

}  // namespace KorvaPHP
