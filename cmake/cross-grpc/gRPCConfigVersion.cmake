# The version of the sysroot's gRPC (gRPCConfig.cmake beside this file).
include(${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/grpc/gRPCConfigVersion.cmake)
