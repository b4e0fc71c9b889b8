# The whole Windows program links the static libraries scripts/windows-deps cross-built into its
# cache (the toolchain file puts the cache on the search path). Code generation runs the host's
# protoc and grpc_cpp_plugin, the same versions as those libraries (the script checks protoc's).
foreach(name zlib openssl libsodium boost ldns c-ares abseil re2 protobuf grpc)
  if(NOT EXISTS ${TAVRIN_WINDOWS_PREFIX}/.done-${name})
    message(FATAL_ERROR "No Windows dependency cache at ${TAVRIN_WINDOWS_PREFIX} (${name} missing): "
      "run scripts/windows-deps, or build only the Windows layer with the windows-layer preset")
  endif()
endforeach()

# The cache's include folder plays the part /usr/include plays on Linux, where the header-only
# libraries (nlohmann-json, Boost) are found without naming them.
include_directories(SYSTEM ${TAVRIN_WINDOWS_PREFIX}/include)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG ON)
# Their headers would otherwise declare every function as imported from a DLL.
add_compile_definitions(SODIUM_STATIC CARES_STATICLIB)

find_package(Protobuf CONFIG REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_program(TAVRIN_HOST_PROTOC protoc REQUIRED)
find_program(TAVRIN_HOST_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
if(NOT TARGET protobuf::protoc)
  add_executable(protobuf::protoc IMPORTED)
  set_target_properties(protobuf::protoc PROPERTIES IMPORTED_LOCATION ${TAVRIN_HOST_PROTOC})
endif()
if(NOT TARGET gRPC::grpc_cpp_plugin)
  add_executable(gRPC::grpc_cpp_plugin IMPORTED)
  set_target_properties(gRPC::grpc_cpp_plugin PROPERTIES IMPORTED_LOCATION ${TAVRIN_HOST_GRPC_CPP_PLUGIN})
endif()
