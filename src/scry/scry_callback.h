#pragma once

class ScryFunction;

// Something registered for a function's entry or leave (ScryRequest's callback tables):
// a plugin's PHP callable, or a plugin's enable trigger.
class ScryCallback {
  public:
    ScryCallback() = default;
    virtual ~ScryCallback() = default;
    ScryCallback(const ScryCallback&) = delete;
    ScryCallback& operator=(const ScryCallback&) = delete;

    // Called with the function entered or left; false removes the callback.
    virtual bool operator()(ScryFunction& function) = 0;
};
