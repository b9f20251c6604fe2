# gRPC in a cross build: the target's libraries as the sysroot's package configuration describes
# them, but the host's grpc_cpp_plugin. The sysroot's configuration points gRPC::grpc_cpp_plugin
# at the target's plugin, a program protoc cannot run on the build machine.
set(ZEL_TARGET_GRPC_DIR ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/grpc)
include(${ZEL_TARGET_GRPC_DIR}/gRPCConfig.cmake)

find_program(ZEL_HOST_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED NO_CMAKE_FIND_ROOT_PATH)
get_target_property(configs gRPC::grpc_cpp_plugin IMPORTED_CONFIGURATIONS)
foreach(config IN LISTS configs)
  set_target_properties(gRPC::grpc_cpp_plugin PROPERTIES
                        IMPORTED_LOCATION_${config} ${ZEL_HOST_GRPC_CPP_PLUGIN})
endforeach()
