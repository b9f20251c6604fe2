/*
 * Puts errors that an application reports into the log at error level and its manual configuration
 * changes at info level, and answers OK to both.
 */
#include "app_server/monitoring_handler.h"

#include "app_server/text_limits.h"

namespace zel::app_server {

grpc::Status MonitoringHandler::SendError(grpc::ServerContext*,
                                          const software_agent::Error* request,
                                          google::protobuf::Empty*) {
  // The code is a number and needs no cut, unlike the two strings.
  env_.log.Error().Msgf("SendError: [{}] {} (code={})", CutText(request->module()),
                        CutText(request->message()), request->code());
  return grpc::Status::OK;
}

grpc::Status MonitoringHandler::ConfigurationManualChangedNotification(
    grpc::ServerContext*, const software_agent::Configuration* request, google::protobuf::Empty*) {
  env_.log.Info().Msgf("Manual config change: {}", CutText(request->configuration()));
  return grpc::Status::OK;
}

}  // namespace zel::app_server
