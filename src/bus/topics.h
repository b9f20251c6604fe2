#pragma once

// Every topic of the agent's bus with the one payload type it carries. The last segment of a
// name says the kind of traffic: request, response/done/ack (answers), write/del (changes with no
// answer), error (failure notices).

#include <any>
#include <memory>
#include <vector>

#include "bus/event_bus.h"
#include "bus/records.h"

namespace zel::bus {

using TaskPtr = std::shared_ptr<Task>;                // null: no such task
using PendingTaskPtr = std::shared_ptr<PendingTask>;  // null: nothing pending
using BusinessApps = std::vector<BusinessApp>;
using Tasks = std::vector<Task>;
using OutboxEntries = std::vector<OutboxEntry>;
using InboxEntries = std::vector<InboxEntry>;

// Answers of the state keeper.
inline constexpr Topic<bool> kAgentAppAppDone{"agent.app.app.done"};
inline constexpr Topic<BusinessApp> kAgentAppAppResponse{"agent.app.app.response"};
inline constexpr Topic<IDRequest> kAgentAppStatisticsAck{"agent.app.statistics.ack"};
inline constexpr Topic<StartResponse> kAgentCloudConfigReportResponse{
    "agent.cloud.config.report.response"};
inline constexpr Topic<Config> kAgentCloudConfigResponse{"agent.cloud.config.response"};
// Subscribed by the listener; nothing inside the agent publishes on it.
inline constexpr Topic<StartResponse> kAgentCloudConfigTemplateReportResponse{
    "agent.cloud.config.template.report.response"};
inline constexpr Topic<ConfigTemplate> kAgentCloudTemplateResponse{"agent.cloud.template.response"};

// Parameters of the agent (synchronous write).
inline constexpr Topic<Param> kAnyAppParamWrite{"any.app.param.write"};
// Answers a write made with CallWithResponse: whether the store took it.
inline constexpr Topic<WriteResult> kAnyAppParamWriteResponse{"any.app.param.write.response"};
inline constexpr Topic<Param> kAppAppParamRequest{"app.app.param.request"};
inline constexpr Topic<Param> kAppAppParamResponse{"app.app.param.response"};

// Applications and sessions.
inline constexpr Topic<IDRequest> kAppAgentAppRequest{"app.agent.app.request"};
inline constexpr Topic<BusinessApp> kAppAgentAppWrite{"app.agent.app.write"};
inline constexpr Topic<IDRequest> kAppAgentAppByIDRequest{"app.agent.appByID.request"};
inline constexpr Topic<CommonRequest> kAppAgentConnectedVerifiedRequest{
    "app.agent.connectedVerified.request"};
inline constexpr Topic<BusinessApps> kAppAgentConnectedVerifiedResponse{
    "app.agent.connectedVerified.response"};
inline constexpr Topic<IDRequest> kAppAgentSessionDel{"app.agent.session.del"};
inline constexpr Topic<IDRequest> kAppAgentSessionRequest{"app.agent.session.request"};
inline constexpr Topic<Session> kAppAgentSessionResponse{"app.agent.session.response"};
inline constexpr Topic<Session> kAppAgentSessionWrite{"app.agent.session.write"};

// The agent's own configuration and statistics.
inline constexpr Topic<InnerConfig> kAppAppCnfRequest{"app.app.cnf.request"};  // content ignored
inline constexpr Topic<InnerConfig> kAppAppCngResponse{"app.app.cng.response"};
inline constexpr Topic<IDRequest> kAppAppStatisticsWrite{"app.app.statistics.write"};

// Tasks and pending tasks.
inline constexpr Topic<std::any> kAppAppPendingTaskRequest{"app.app.pendingTask.request"};
inline constexpr Topic<PendingTaskPtr> kAppAppPendingTaskResponse{"app.app.pendingTask.response"};
inline constexpr Topic<PendingTask> kAppAppPendingTaskWrite{"app.app.pendingTask.write"};
// The oldest pending task of one application (the instance id); answered on
// kAppAppPendingTaskResponse.
inline constexpr Topic<IDRequest> kAppAppAppPendingTaskRequest{"app.app.appPendingTask.request"};
// The same task looked at only: it stays parked.
inline constexpr Topic<IDRequest> kAppAppAppPendingTaskPeek{"app.app.appPendingTask.peek"};
inline constexpr Topic<IDRequest> kAppAppTaskDel{"app.app.task.del"};
// Synchronous; a call gets whether the task was stored.
inline constexpr Topic<Task> kAppAppTaskWrite{"app.app.task.write"};
inline constexpr Topic<WriteResult> kAppAppTaskWriteResponse{"app.app.task.write.response"};
// The stored tasks handed to one application (the instance id) and not yet answered by it,
// oldest first.
inline constexpr Topic<IDRequest> kAppAppOwnedTasksRequest{"app.app.ownedTasks.request"};
inline constexpr Topic<Tasks> kAppAppOwnedTasksResponse{"app.app.ownedTasks.response"};
// The platform's requests the agent took and made no final status for (content ignored).
inline constexpr Topic<IDRequest> kAppAppUnfinishedTasksRequest{"app.app.unfinishedTasks.request"};
inline constexpr Topic<Tasks> kAppAppUnfinishedTasksResponse{"app.app.unfinishedTasks.response"};
inline constexpr Topic<IDRequest> kAppAppTaskStatusRequest{"app.app.taskStatus.request"};
inline constexpr Topic<TaskPtr> kAppAppTaskStatusResponse{"app.app.taskStatus.response"};
inline constexpr Topic<TaskStatusInternal> kAppAppTaskStatusWrite{"app.app.taskStatus.write"};
inline constexpr Topic<Update> kAppAppUpdateWrite{"app.app.update.write"};

// The outbox's memory in the store; answered at once in the caller's thread.
inline constexpr Topic<OutboxEntry> kAgentOutboxWrite{"agent.outbox.write"};
inline constexpr Topic<WriteResult> kAgentOutboxWriteResponse{"agent.outbox.write.response"};
inline constexpr Topic<OutboxKeys> kAgentOutboxDel{"agent.outbox.del"};
inline constexpr Topic<WriteResult> kAgentOutboxDelResponse{"agent.outbox.del.response"};
// Every entry, in the order of writing (the request's content is ignored).
inline constexpr Topic<IDRequest> kAgentOutboxRequest{"agent.outbox.request"};
inline constexpr Topic<OutboxEntries> kAgentOutboxResponse{"agent.outbox.response"};
// The latest message queued about a platform task (by its id) within the repeat window; an entry
// with an empty key when there is none.
inline constexpr Topic<IDRequest> kAgentOutboxLatestRequest{"agent.outbox.latest.request"};
inline constexpr Topic<OutboxEntry> kAgentOutboxLatestResponse{"agent.outbox.latest.response"};

// The inbox's memory in the store: what arrived from the platform and is not handled yet.
// Answered at once in the caller's thread (the MQTT arrival callback waits for the write).
inline constexpr Topic<InboxEntry> kAgentInboxWrite{"agent.inbox.write"};
inline constexpr Topic<WriteResult> kAgentInboxWriteResponse{"agent.inbox.write.response"};
inline constexpr Topic<InboxKeys> kAgentInboxDel{"agent.inbox.del"};
inline constexpr Topic<WriteResult> kAgentInboxDelResponse{"agent.inbox.del.response"};
// Every entry, in the order of arrival (the request's content is ignored); damaged ones are
// removed, not returned.
inline constexpr Topic<IDRequest> kAgentInboxRequest{"agent.inbox.request"};
inline constexpr Topic<InboxEntries> kAgentInboxResponse{"agent.inbox.response"};

// Towards the platform.
inline constexpr Topic<BusinessApps> kAppCloudConnCloseRequest{"app.cloud.connClose.request"};
inline constexpr Topic<BusinessApps> kAppCloudConnInitRequest{"app.cloud.connInit.request"};
inline constexpr Topic<TaskStatus> kAppCloudTaskResponse{"app.cloud.task.response"};
inline constexpr Topic<BusinessApp> kAppCloudVerifyRequest{"app.cloud.verify.request"};
inline constexpr Topic<BusinessApp> kAppCloudVerifyRetryRequest{"app.cloud.verifyRetry.request"};
inline constexpr Topic<BusinessApp> kAppCloudRegRegisterRequest{"app.cloudReg.register.request"};
inline constexpr Topic<BusinessApp> kAppCloudRegRegisterRetryRequest{
    "app.cloudReg.registerRetry.request"};

// From the platform.
inline constexpr Topic<StartResponse> kCloudAgentConfigReportRequest{
    "cloud.agent.config.report.request"};
inline constexpr Topic<Config> kCloudAgentConfigRequest{"cloud.agent.config.request"};
inline constexpr Topic<Config> kCloudAgentConfigWrite{"cloud.agent.config.write"};
inline constexpr Topic<ConfigTemplate> kCloudAgentTemplateRequest{"cloud.agent.template.request"};
inline constexpr Topic<Config> kCloudAppConfigWrite{"cloud.app.config.write"};
inline constexpr Topic<bool> kCloudAppConnCloseResponse{"cloud.app.connClose.response"};
inline constexpr Topic<BusinessApp> kCloudAppVerifyError{"cloud.app.verify.error"};
inline constexpr Topic<BusinessApp> kCloudAppVerifyResponse{"cloud.app.verify.response"};
inline constexpr Topic<BusinessApp> kCloudRegAppRegisterResponse{"cloudReg.app.register.response"};

// What a component tells the operator's status (`zel-agent status`): a partial status document,
// merged into the one the service keeps. Published with no answer; nothing depends on it.
inline constexpr Topic<Json> kAgentStatusUpdate{"agent.status.update"};

}  // namespace zel::bus
