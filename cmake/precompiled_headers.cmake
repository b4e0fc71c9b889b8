# Precompiled headers for the clang builds (ThreadSanitizer, fuzz). Parsing the standard library,
# GoogleTest, Boost.Asio/Beast and gRPC is most of a typical file's compile time there, and a
# shared precompiled header cut the sampled files' CPU time by 40-55 %. GCC loads its much larger
# precompiled headers slowly enough that the sanitizer and release builds got no faster (some
# files slower), so they compile as before. Each header set is precompiled once per configuration
# by a small provider target and reused by every target named for it below.
# Included at the end of the top-level list file, when every target exists.
option(TAVRIN_PCH "Precompile the heavy shared headers (clang builds)" ON)
if(NOT TAVRIN_PCH OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  return()
endif()

set(tavrin_pch_std <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <filesystem> <functional> <fstream> <map> <memory> <mutex> <optional> <set> <span>
  <sstream> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)
set(tavrin_pch_test <gtest/gtest.h> <gmock/gmock.h>)
set(tavrin_pch_net <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)
set(tavrin_pch_rpc <grpcpp/grpcpp.h> <google/protobuf/message.h>)

# tavrin_precompile(SETS <set>... TARGETS <target>...): the targets (those this configuration
# builds) reuse one header precompiled from the standard set and the given ones.
function(tavrin_precompile)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "SETS;TARGETS")
  list(JOIN arg_SETS _ suffix)
  set(provider tavrin_pch_std)
  if(suffix)
    set(provider tavrin_pch_${suffix})
  endif()
  set(users)
  foreach(target IN LISTS arg_TARGETS)
    if(TARGET ${target})
      list(APPEND users ${target})
    endif()
  endforeach()
  if(NOT users)
    return()
  endif()
  if(NOT TARGET ${provider})
    set(headers ${tavrin_pch_std})
    foreach(set IN LISTS arg_SETS)
      list(APPEND headers ${tavrin_pch_${set}})
    endforeach()
    set(source ${CMAKE_BINARY_DIR}/pch/${provider}.cc)
    file(CONFIGURE OUTPUT ${source} CONTENT "")
    add_library(${provider} OBJECT ${source})
    # The macros the users see, so that the compiler accepts the header for them.
    target_compile_options(${provider} PRIVATE -pthread)
    if("test" IN_LIST arg_SETS)
      find_package(GTest REQUIRED)
      target_link_libraries(${provider} PRIVATE GTest::gtest)
    endif()
    target_precompile_headers(${provider} PRIVATE ${headers})
  endif()
  foreach(target IN LISTS users)
    # -pthread defines _REENTRANT; a user without it would have the header refused.
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} REUSE_FROM ${provider})
  endforeach()
endfunction()

# Libraries whose files mostly include a heavy set get it; the rest share the standard one.
tavrin_precompile(SETS net TARGETS tavrin_desktop tavrin_localapi)
tavrin_precompile(SETS rpc TARGETS tavrin_control tavrin_control_proto tavrin_client)
tavrin_precompile(TARGETS tavrin_base tavrin_platform tavrin_wg tavrin_magicsock tavrin_service
  tavrin_cli tavrin_crypto tavrin_engine tavrin_filter tavrin_client_identity tavrin_tlsid tavrin_dns
  tavrin_relay tavrin_devcontrol_core)
tavrin_precompile(SETS test net TARGETS unit_desktop unit_localapi unit_update_checker)
tavrin_precompile(SETS test rpc TARGETS unit_session unit_tlsid)
tavrin_precompile(SETS test TARGETS unit_base unit_wg unit_platform unit_service unit_magicsock
  unit_engine unit_filter unit_crypto unit_client_routes unit_relay unit_dns unit_cli unit_client)
