/*
 * Builds self-contained snapshots of a PHP call stack and of a thrown exception, to be logged as
 * text or sent as protobuf. StackTrace walks the PhpFrame chain from the given top frame through
 * `previous` and fills one Frame per step with a function name, file and line, and optionally an
 * owned array of the call's arguments. PhpException reads the class, code and message from the
 * thrown object's declared property slots. It takes the place of the throw from the ExecHandler's
 * current top frame, and adds an argument-less stack trace when the ErrorHandler has exception
 * backtraces switched on. A Frame owns its argument array; moving a Frame hands the array over and
 * leaves the source with none.
 */
#include "engine/korvaphp_php_exception.h"

#include <fmt/format.h>

#include "engine/korvaphp_error_handler.h"
#include "engine/korvaphp_exec_handler.h"
#include "engine/korvaphp_php_frame.h"
#include "korvaphp.pb.h"
#include "support/klogger.h"

namespace KorvaPHP {

// ---- stack traces -------------------------------------------------------------------

StackTrace::Frame::Frame(Frame&& other) noexcept
    : function(std::move(other.function)),
      file(std::move(other.file)),
      line(other.line),
      arguments(std::exchange(other.arguments, nullptr)) {}

// The array and its zval both come from get_function_call_args: zval_ptr_dtor releases the array
// and its elements, then efree frees the emalloc'd zval itself.
StackTrace::Frame::~Frame() {
    if (!arguments) return;
    zval_ptr_dtor(arguments);
    efree(arguments);
}

StackTrace::StackTrace(const PhpFrame& top, bool withArguments) {
    for (const PhpFrame* frame = &top; frame; frame = frame->previous) {
        Frame& entry = frames_.emplace_back();
        // Arguments are only taken from frames that describe accepted, because an ended frame's
        // argument storage is gone.
        if (describe(*frame, entry) && withArguments) entry.arguments = frame->get_function_call_args(true);
    }
}

bool StackTrace::describe(const PhpFrame& frame, Frame& out) {
    // A persistent string is built once and shared by every frame that cannot be named.
    static const ZendString unknown("???", 3, true);
    if (!frame.live() || !frame.execute_data) {
        out.function = unknown;
        return false;
    }
    out.function = frame.function->full_name();
    // Internal functions have no source file. Their file stays empty, and dump and to_protobuf
    // leave out the place for them.
    if (frame.user_code()) {
        out.file = frame.function->file_name;
        out.line = frame.current_line();
    }
    return true;
}

void StackTrace::dump(std::string& buffer) const {
    for (size_t i = 0; i < frames_.size(); ++i) {
        const Frame& frame = frames_[i];
        fmt::format_to(std::back_inserter(buffer), "\n\t#{}", i);
        if (!frame.file.empty())
            fmt::format_to(std::back_inserter(buffer), " {}({}):", frame.file.view(), frame.line);
        fmt::format_to(std::back_inserter(buffer), " {}",
                       frame.function.empty() ? "???" : frame.function.view());
    }
}

std::string StackTrace::dump() const {
    std::string buffer;
    dump(buffer);
    return buffer;
}

void StackTrace::to_protobuf(const Frame& frame, uint32_t index,
                             korva::protobuf::KorvaPHP::StackTraceFrame& out) {
    out.set_index(index);
    // Assigned in place: a reused message keeps its strings' space.
    out.mutable_function()->assign(frame.function.c_str(), frame.function.length());
    // The line is only meaningful with a file, so an internal frame sends neither.
    if (!frame.file.empty()) {
        out.mutable_file()->assign(frame.file.c_str(), frame.file.length());
        out.set_line(frame.line);
    }
}

// ---- exception snapshots --------------------------------------------------------------

namespace {

// A declared property of the thrown object, read from its slot: reading it through the
// object's handlers could call __get or a property hook of the script.
const zval* declared_property(zend_object& object, std::string_view name) {
    // The engine's own unwinding objects (exit, fiber destruction) have a class entry whose
    // property table was never initialised.
    if (zend_hash_num_elements(&object.ce->properties_info) == 0) return nullptr;
    const auto* info = static_cast<const zend_property_info*>(
        zend_hash_str_find_ptr(&object.ce->properties_info, name.data(), name.size()));
    if (!info || (info->flags & ZEND_ACC_STATIC)) return nullptr;
#if PHP_VERSION_ID >= 80400
    if (info->flags & ZEND_ACC_VIRTUAL) return nullptr;
#endif
    zval* value = OBJ_PROP(&object, info->offset);
    ZVAL_DEREF(value);
    return Z_TYPE_P(value) == IS_UNDEF ? nullptr : value;
}

}  // namespace

PhpException::PhpException(zend_object& object) {
    init(object);
}

PhpException::PhpException(zval& object) {
    // A non-object value leaves every field empty, and dump() then returns an empty string.
    if (Z_TYPE(object) == IS_OBJECT) init(*Z_OBJ(object));
}

void PhpException::init(zend_object& object) {
    zend_class_entry* classEntry = object.ce;
    if (!classEntry) {
        KLOG(1, "PHP exception without zend_class_entry");
        return;
    }
    className_ = classEntry->name;
    // Only string and integer codes are kept; an integer such as 42 is stored as the text "42".
    // Any other type leaves the code empty.
    if (const zval* code = declared_property(object, "code")) {
        if (Z_TYPE_P(code) == IS_STRING) {
            code_ = Z_STR_P(code);
        } else if (Z_TYPE_P(code) == IS_LONG) {
            code_ = std::string_view(std::to_string(Z_LVAL_P(code)));
        }
    }
    if (const zval* message = declared_property(object, "message");
        message && Z_TYPE_P(message) == IS_STRING) {
        message_ = Z_STR_P(message);
    }

    // The place comes from the top observed frame at snapshot time, not from the object's own file
    // and line. It stays empty when there is no handler or when the top frame is internal.
    const ExecHandler* handler = ExecHandler::instance();
    const PhpFrame* top = handler ? handler->top_frame() : nullptr;
    if (top && top->user_code()) {
        file_ = top->function->file_name;
        line_ = top->current_line();
    }
    const ErrorHandler* errors = ErrorHandler::instance();
    // A trace is taken only when exception backtraces are configured and a handler exists.
    // Arguments are left out.
    if (errors && errors->exception_backtraces() && handler) stackTrace_ = handler->stack_trace(false);
}

// Each present part brings its own separator, e.g. " RuntimeException code: '42', msg: 'x' at
// /a.php:7", followed by one line per trace frame.
std::string PhpException::dump() const {
    std::string text;
    auto out = std::back_inserter(text);
    if (!className_.empty()) fmt::format_to(out, " {}", className_.view());
    if (!code_.empty()) fmt::format_to(out, " code: '{}'", code_.view());
    if (!message_.empty()) fmt::format_to(out, ", msg: '{}'", message_.view());
    if (!file_.empty()) fmt::format_to(out, " at {}:{}", file_.view(), line_);
    if (stackTrace_) stackTrace_->dump(text);
    return text;
}

}  // namespace KorvaPHP
