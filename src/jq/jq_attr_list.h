#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jq.pb.h"

// Attribute lists: the numbered values that describe queues and jobs on the wire.
namespace KorvaPHP::JQ {

using AttrList = korva::protobuf::JQ::AttrList;

// A moment as seconds and nanoseconds since the epoch.
struct Timestamp {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;

    bool zero() const { return seconds == 0 && nanos == 0; }
    bool operator==(const Timestamp&) const = default;
};

// A moment at microsecond precision, as the engine's date-times hold it.
struct Microtime {
    std::int64_t seconds = 0;
    std::int32_t micros = 0;  // 0..999999
    bool operator==(const Microtime&) const = default;
};

// Rounds half up to the microsecond; a carry goes into the seconds so that the
// fraction always has six digits.
Microtime to_microtime(const Timestamp& time);
// The text "seconds.micros" that the engine's "U.u" format reads.
std::string to_date_text(const Timestamp& time);

Timestamp from_proto(const google::protobuf::Timestamp& time);
void to_proto(const Timestamp& time, google::protobuf::Timestamp& out);

// Keys with values in insertion order; setting an existing key replaces its value in place.
class KeyValueList {
  public:
    using Entry = std::pair<std::string, std::string>;

    void set(std::string key, std::string value);
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    bool operator==(const KeyValueList&) const = default;

  private:
    std::vector<Entry> entries_;
};

// Writers: each puts one typed value under `number`, replacing what was there.
namespace attr {

void put_int(AttrList& list, int number, std::int64_t value);
void put_bool(AttrList& list, int number, bool value);
// Strings end at the first NUL byte, as the engine's C strings do.
void put_string(AttrList& list, int number, std::string_view value);
// JSON text; nullopt writes the JSON type without text (the encoding produced nothing).
void put_json(AttrList& list, int number, const std::optional<std::string>& json);
void put_time(AttrList& list, int number, const Timestamp& time);

// Readers: a value is taken only when its type field says so; a mismatched
// alternative reads as zero, false or empty.
std::optional<std::int64_t> get_int(const AttrList& list, int number);
std::optional<bool> get_bool(const AttrList& list, int number);
std::optional<std::string> get_string(const AttrList& list, int number);
std::optional<std::string> get_json(const AttrList& list, int number);
std::optional<Timestamp> get_time(const AttrList& list, int number);

// A JSON object text from keys and ready-made JSON values; a value that is
// nullopt (it could not be encoded) makes the whole text nullopt.
std::optional<std::string> json_object(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& members);
// The JSON text of a string.
std::string json_string(std::string_view text);
// A JSON object text of string values.
std::string json_object(const KeyValueList& list);

}  // namespace attr
}  // namespace KorvaPHP::JQ
