/*
 * Turns coded errors into text, into JSON and into the plain Error type. Text() gives the one-line
 * form, which AsError() stores next to the code, message and parameter, so that ErrorToJson() can
 * later rebuild the object from a plain Error. ToJson() and ErrorToJson() call each other along
 * the cause chain.
 */
#include "foundation/custom_error.h"

#include <fmt/format.h>

namespace zel {

const CustomError ErrConfigFile(1001, "Отсутствует или не может быть создан файл конфигурации");
const CustomError ErrDataStructure(1004, "Некорректная структура данных, ошибка десериализации");
const CustomError ErrStatistics(1005, "Ошибка получения статистики");

std::string CustomError::Text() const {
  std::string text = fmt::format("error {}: {}", Code, Message);
  if (!prm_.empty()) text = fmt::format("{} [param: {}]", text, prm_);
  if (Err) text = fmt::format("{}: [extends: {}]", text, Err->Text());
  return text;
}

CustomError CustomError::Extend(const Error& cause) const {
  CustomError e(Code, Message);
  e.Err = cause;
  return e;
}

CustomError& CustomError::SetPrm(std::string prm) {
  prm_ = std::move(prm);
  return *this;
}

Json CustomError::ToJson() const {
  Json j = Json::object();
  j["code"] = Code;
  j["message"] = Message;
  j["param"] = prm_;
  if (Err) j["error"] = ErrorToJson(*Err);
  return j;
}

// Each call creates a new Error identity, so two conversions of the same CustomError compare
// unequal and Is() does not match them.
Error CustomError::AsError() const {
  return Error::FromCoded(Text(), Error::Coded{Code, Message, prm_}, Err);
}

Json ErrorToJson(const Error& err) {
  const auto& coded = err.GetCoded();
  // An uncoded error ends the recursion: its causes appear as far as its text includes them, even
  // when one of them is coded.
  if (!coded) return err.Text();
  CustomError e(coded->code, coded->message);
  e.SetPrm(coded->param);
  e.Err = err.Cause();
  return e.ToJson();
}

}  // namespace zel
