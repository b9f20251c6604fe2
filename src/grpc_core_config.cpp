// gRPC's core configuration for this program, in place of the library's own.
//
// The agent only serves programs on the same device: it never opens a gRPC channel. The library's
// configuration also registers what clients of remote services use (the load-balancing policies
// grpclb, RLS, ring hash, round robin, priority, weighted target and outlier detection; the c-ares
// and fake resolvers; HTTP proxies and their CONNECT handshake; fault injection and the client
// filters), and so links all of their code into a static build: about 0.6 MB of the program that
// never runs here. This list keeps every part a server uses, and the client channel's basics
// (pick first, address and native DNS resolvers) so that nothing a server touches is missing.
//
// Built only against the gRPC release whose list it mirrors (see src/CMakeLists.txt); the names
// are that release's own.

namespace grpc_core {
class CoreConfiguration {
 public:
  class Builder;
};
void BuildClientChannelConfiguration(CoreConfiguration::Builder*);
void RegisterBuiltins(CoreConfiguration::Builder*);
void RegisterChannelIdleFilters(CoreConfiguration::Builder*);
void RegisterDeadlineFilter(CoreConfiguration::Builder*);
void RegisterExtraFilters(CoreConfiguration::Builder*);
void RegisterHttpFilters(CoreConfiguration::Builder*);
void RegisterMessageSizeFilter(CoreConfiguration::Builder*);
void RegisterNativeDnsResolver(CoreConfiguration::Builder*);
void RegisterPickFirstLbPolicy(CoreConfiguration::Builder*);
void RegisterResourceQuota(CoreConfiguration::Builder*);
void RegisterSecurityFilters(CoreConfiguration::Builder*);
void RegisterSockaddrResolver(CoreConfiguration::Builder*);
void RegisterTCPConnectHandshaker(CoreConfiguration::Builder*);
void SecurityRegisterHandshakerFactories(CoreConfiguration::Builder*);
}  // namespace grpc_core

namespace grpc_event_engine::experimental {
void RegisterEventEngineChannelArgPreconditioning(grpc_core::CoreConfiguration::Builder*);
}  // namespace grpc_event_engine::experimental

namespace grpc_core {

// In the library's order, less what only clients of remote services need.
void BuildCoreConfiguration(CoreConfiguration::Builder* builder) {
  grpc_event_engine::experimental::RegisterEventEngineChannelArgPreconditioning(builder);
  RegisterTCPConnectHandshaker(builder);
  RegisterPickFirstLbPolicy(builder);
  BuildClientChannelConfiguration(builder);
  SecurityRegisterHandshakerFactories(builder);
  RegisterChannelIdleFilters(builder);
  RegisterHttpFilters(builder);
  RegisterDeadlineFilter(builder);
  RegisterMessageSizeFilter(builder);
  RegisterResourceQuota(builder);
  RegisterNativeDnsResolver(builder);
  RegisterSockaddrResolver(builder);
  RegisterSecurityFilters(builder);
  RegisterExtraFilters(builder);
  RegisterBuiltins(builder);
}

}  // namespace grpc_core
