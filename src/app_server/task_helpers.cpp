/*
 * Converts a task request to its stored JSON text and rebuilds a request from a stored task. Both
 * directions rely on the same nesting, Data, Configuration, configuration, so a key changed on one
 * side must change on the other. Rebuilding takes the id and type from the task record, not from
 * the JSON, and tolerates unreadable JSON by leaving the configuration text empty.
 */
#include "app_server/task_helpers.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "foundation/record.h"

namespace zel::app_server {

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TaskRequestJson(const software_agent::TaskRequest& request) {
  Json configuration = Json::object();
  if (!request.configuration().configuration().empty())
    configuration["configuration"] = request.configuration().configuration();
  Json doc = Json::object();
  doc["task_id"] = request.task_id();
  doc["task_type"] = static_cast<int>(request.task_type());
  doc["Data"] = Json{{"Configuration", configuration}};
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw here.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

software_agent::TaskRequest MapTaskRequestFromTask(const bus::Task& task) {
  software_agent::TaskRequest request;
  request.set_task_id(task.ID);
  // Any 32-bit value is a valid enum value on the wire; a stored number beyond that is not.
  const bool fits = task.TaskType >= std::numeric_limits<int32_t>::min() &&
                    task.TaskType <= std::numeric_limits<int32_t>::max();
  // Without the range check a stored 4294967297 would be narrowed to 1, another task type; here it
  // becomes 0.
  request.set_task_type(static_cast<software_agent::TaskType>(fits ? task.TaskType : 0));
  std::string text;
  // With exceptions off, a parse failure yields a discarded value, which is_object() rejects.
  const Json doc = Json::parse(task.Data.begin(), task.Data.end(), nullptr, false);
  if (doc.is_object()) {
    const auto data = doc.find("Data");
    if (data != doc.end() && data->is_object()) {
      const auto cfg = data->find("Configuration");
      if (cfg != data->end() && cfg->is_object()) {
        const auto value = cfg->find("configuration");
        if (value != cfg->end() && value->is_string()) text = value->get<std::string>();
      }
    }
  }
  request.mutable_configuration()->set_configuration(std::move(text));
  return request;
}

}  // namespace zel::app_server
