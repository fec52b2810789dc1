#pragma once

#include <time.h>

#include <compare>
#include <cstdint>

// A point in time or a duration: seconds and nanoseconds. Results of arithmetic are
// normalised so that the nanoseconds lie strictly between -1e9 and 1e9 and never carry
// a sign opposite to the seconds.
struct KTime {
    int64_t sec = 0;
    int32_t nsec = 0;

    static constexpr int64_t kNanosPerSecond = 1'000'000'000;

    constexpr KTime() = default;
    constexpr KTime(int64_t seconds, int64_t nanoseconds) { normalise(seconds, nanoseconds); }
    static constexpr KTime fromMilliseconds(int64_t milliseconds) {
        return KTime(0, milliseconds * 1'000'000);
    }

    static KTime now() { return read(CLOCK_REALTIME); }
    // Read on every observed call: one vDSO call, no syscall. CLOCK_MONOTONIC_COARSE would be
    // cheaper still but only ticks every few milliseconds, far too coarse for call timing.
    static KTime monotonicClock() { return read(CLOCK_MONOTONIC); }

    // True when the value is in normal form (what every operation here produces).
    constexpr bool normalised() const {
        if (nsec <= -kNanosPerSecond || nsec >= kNanosPerSecond) return false;
        return !(sec > 0 && nsec < 0) && !(sec < 0 && nsec > 0);
    }

    constexpr double milliseconds() const { return static_cast<double>(sec) * 1000.0 + nsec / 1e6; }
    constexpr double seconds() const { return static_cast<double>(sec) + nsec / 1e9; }

    constexpr KTime operator+(const KTime& other) const {
        return KTime(sec + other.sec, int64_t{nsec} + other.nsec);
    }
    constexpr KTime operator-(const KTime& other) const {
        return KTime(sec - other.sec, int64_t{nsec} - other.nsec);
    }
    constexpr KTime& operator+=(const KTime& other) { return *this = *this + other; }
    constexpr KTime& operator-=(const KTime& other) { return *this = *this - other; }

    // Ordering compares normalised values, so it is the ordering of the time line.
    constexpr auto operator<=>(const KTime&) const = default;

    class Timer;

  private:
    static KTime read(clockid_t clock) {
        timespec ts{};
        clock_gettime(clock, &ts);
        // The clock already delivers normal form; skip the division on this hot path.
        KTime time;
        time.sec = ts.tv_sec;
        time.nsec = static_cast<int32_t>(ts.tv_nsec);
        return time;
    }

    constexpr void normalise(int64_t seconds, int64_t nanoseconds) {
        seconds += nanoseconds / kNanosPerSecond;
        nanoseconds %= kNanosPerSecond;
        if (seconds > 0 && nanoseconds < 0) {
            --seconds;
            nanoseconds += kNanosPerSecond;
        } else if (seconds < 0 && nanoseconds > 0) {
            ++seconds;
            nanoseconds -= kNanosPerSecond;
        }
        sec = seconds;
        nsec = static_cast<int32_t>(nanoseconds);
    }
};

// A stopwatch on the monotonic clock; it starts running when constructed.
class KTime::Timer {
  public:
    Timer() : started_(monotonicClock()) {}
    void start() {
        started_ = monotonicClock();
        running_ = true;
    }
    // Stops the watch and returns the time since the last start (or construction).
    KTime stop() {
        if (running_) {
            elapsed_ = monotonicClock() - started_;
            running_ = false;
        }
        return elapsed_;
    }
    // Time since the start while running, else the time measured by the last stop.
    KTime elapsed() const { return running_ ? monotonicClock() - started_ : elapsed_; }
    bool running() const { return running_; }
    // The monotonic time of the last start (or construction).
    KTime started() const { return started_; }

  private:
    KTime started_;
    KTime elapsed_;
    bool running_ = true;
};
