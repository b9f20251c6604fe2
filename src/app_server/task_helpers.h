#pragma once

// The stored form of a task request: configuration delivery keeps the request it pushes as JSON
// in the stored task, and a pending task is rebuilt from it.

#include <cstdint>
#include <string>

#include "bus/records.h"
#include "proto/software_agent.pb.h"

namespace zel::app_server {

// The clock of a stored task's creation (Task::Created): Unix microseconds.
int64_t NowMicros();

// {"task_id":"…","task_type":1,"Data":{"Configuration":{"configuration":"…"}}}; the configuration
// key is left out when the text is empty.
std::string TaskRequestJson(const software_agent::TaskRequest& request);

// The request to send again for a stored task: its id and type, and the configuration text read
// back from the stored JSON (empty when that cannot be read).
software_agent::TaskRequest MapTaskRequestFromTask(const bus::Task& task);

}  // namespace zel::app_server
