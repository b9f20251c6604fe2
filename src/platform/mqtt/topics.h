#pragma once

// Every MQTT topic of the agent's conversation with the platform, with its QoS and retained flag.
// Topics the platform publishes name the agent first (external/agent:{AUID}/svc:{service}/{name});
// topics the agent publishes name the service first (external/svc:{service}/agent:{AUID}/{name}).
//
//   client.Subscribe(kInConfigExport.Name(auid), kInConfigExport.qos, handler);
//   client.Publish(kOutVerifyApp.Name(auid), kOutVerifyApp.qos, kOutVerifyApp.retained, text);
//   auto parts = extractComponents(message.topic);       // agent id, service, task name
//   auto answer = kOutTaskAnswer.Name(parts->service, auid, parts->taskName);

#include <string>
#include <string_view>

#include "foundation/error.h"
#include "platform/mqtt/payloads.h"

namespace zel::platform::mqtt {

// A topic the agent subscribes to; P is the payload record it carries.
template <class P>
struct InboundTopic {
  using Payload = P;
  std::string_view pattern;  // "{}" stands for the AUID
  int qos = 0;               // of the subscription
  std::string Name(std::string_view auid) const;
};

// A topic the agent publishes on, named by the AUID alone.
struct OutboundTopic {
  std::string_view pattern;  // "{}" stands for the AUID
  int qos = 0;
  bool retained = false;
  std::string Name(std::string_view auid) const;
};

// The topic of the answers to a platform task, named by the task's service and name.
struct TaskAnswerTopic {
  std::string_view pattern;  // service, AUID, task name
  int qos = 0;
  bool retained = false;
  std::string Name(std::string_view service, std::string_view auid,
                   std::string_view taskName) const;
};

std::string FormatTopic(std::string_view pattern, std::string_view auid);

template <class P>
std::string InboundTopic<P>::Name(std::string_view auid) const {
  return FormatTopic(pattern, auid);
}

// Platform tasks.
inline constexpr InboundTopic<TaskRequest> kInConfigImport{
    "external/agent:{}/svc:plt.config/config_import", 0};
inline constexpr InboundTopic<TaskRequest> kInConfigExport{
    "external/agent:{}/svc:plt.config/config_export", 0};
inline constexpr InboundTopic<TaskRequest> kInConfigTemplateExport{
    "external/agent:{}/svc:plt.config/config_template_export", 0};
inline constexpr InboundTopic<AppUpdateResponse> kInPushUpdate{
    "external/agent:{}/svc:plt.update/v1/push_update", 0};
// Answers to the agent's requests.
inline constexpr InboundTopic<AppRegResponse> kInRegisterApp{
    "external/agent:{}/svc:plt.management/register_app", 0};
inline constexpr InboundTopic<AppVerifyResponse> kInVerifyApp{
    "external/agent:{}/svc:plt.management/verify_app", 0};
inline constexpr InboundTopic<AppConnectionInitResponse> kInConnectionInit{
    "external/agent:{}/svc:plt.update/connection_init", 0};
inline constexpr InboundTopic<AppConnectionInitResponse> kInConnectionStop{
    "external/agent:{}/svc:plt.update/connection_stop", 0};

// TaskStatus "done" with the agent's configuration, and with its template.
inline constexpr OutboundTopic kOutConfigExport{"external/svc:plt.config/agent:{}/config_export", 1,
                                                false};
inline constexpr OutboundTopic kOutConfigTemplateExport{
    "external/svc:plt.config/agent:{}/config_template_export", 1, false};
// TaskStatus of a platform task, or StartResponse of the start report.
inline constexpr TaskAnswerTopic kOutTaskAnswer{"external/svc:{}/agent:{}/{}", 1, false};
// The start report goes out as the answer of this service and task name.
inline constexpr std::string_view kStartReportService = "plt.config";
inline constexpr std::string_view kStartReportTaskName = "report";
// AppRegRequest, AppVerifyRequest.
inline constexpr OutboundTopic kOutRegisterApp{"external/svc:plt.management/agent:{}/register_app",
                                               2, false};
inline constexpr OutboundTopic kOutVerifyApp{"external/svc:plt.management/agent:{}/verify_app", 2,
                                             false};
// AppConnectionInitRequest, the connection and the disconnection notice.
inline constexpr OutboundTopic kOutConnectionInit{
    "external/svc:plt.update/agent:{}/connection_init", 2, false};
inline constexpr OutboundTopic kOutConnectionStop{
    "external/svc:plt.update/agent:{}/connection_stop", 2, false};
// Empty payload: the session's last will, published by the broker on an unclean drop.
inline constexpr OutboundTopic kOutConnectionBreak{
    "external/svc:plt.update/agent:{}/connection_break", 2, false};
// StaticPostRequest, DynamicPostRequest.
inline constexpr OutboundTopic kOutStatic{"external/svc:zel.stats/agent:{}/static", 0, false};
inline constexpr OutboundTopic kOutDynamic{"external/svc:zel.stats/agent:{}/dynamic", 0, false};

// The parts of an inbound topic that its answer needs.
struct TopicComponents {
  std::string agentID;
  std::string service;
  std::string taskName;  // the last segment
  friend bool operator==(const TopicComponents&, const TopicComponents&) = default;
};

// external/agent:A1/svc:plt.config/config_export → A1, "plt.config", "config_export". Errors:
// "invalid input format" (fewer than 3 segments), "agent prefix not found", "service prefix not
// found" (no segment with the prefix, or nothing after it).
Result<TopicComponents> extractComponents(std::string_view topic);

// An AUID fit to be part of a topic name: not empty, valid UTF-8, and no "/", "+", "#" or
// control character (NUL included), which would change what the agent subscribes to or break the
// session.
Status ValidateAUID(std::string_view auid);

}  // namespace zel::platform::mqtt
