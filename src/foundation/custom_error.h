#pragma once

#include <optional>
#include <string>

#include "foundation/error.h"
#include "foundation/record.h"

namespace zel {

// A coded error with a Russian message, an optional parameter and an optional cause.
class CustomError {
 public:
  CustomError(int code, std::string message) : Code(code), Message(std::move(message)) {}

  int Code;
  std::string Message;
  std::optional<Error> Err;

  // "error <code>: <message>", then " [param: <prm>]", then ": [extends: <cause>]".
  std::string Text() const;
  // A copy with the same code and message, the given cause and no parameter.
  CustomError Extend(const Error& cause) const;
  // Sets the parameter on this value itself.
  CustomError& SetPrm(std::string prm);
  const std::string& Prm() const { return prm_; }
  std::optional<Error> Unwrap() const { return Err; }

  // {"code":…,"message":…,"param":…,"error":<cause>}; "error" only when there is a cause.
  Json ToJson() const;
  // As a plain error value: same text, cause kept, code/message/param inspectable.
  Error AsError() const;
  operator Error() const { return AsError(); }  // NOLINT: used where an error is returned

 private:
  std::string prm_;
};

// The JSON form of any error: coded errors as objects, others as their text.
Json ErrorToJson(const Error& err);

// Shared predefined values: extend them, never give them a parameter.
extern const CustomError ErrConfigFile;     // 1001
extern const CustomError ErrDataStructure;  // 1004
extern const CustomError ErrStatistics;     // 1005

}  // namespace zel
