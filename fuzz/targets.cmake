# The fuzz targets, shared by fuzz/ (libFuzzer binaries) and tests/fuzz-replay/ (the same
# sources with a plain main). Each name is a directory of this one holding the target's
# sources and its corpus.
set(QUELT_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUELT_FUZZ_NAMES dispatch record proxy ipc_service ipc_client)

# The model of the ipc layer's wire that both ipc targets check the runtime against, compiled
# once for all their executables here and in tests/fuzz-replay.
if(NOT TARGET quelt_fuzz_ipc_model)
    find_package(Threads REQUIRED)
    add_library(quelt_fuzz_ipc_model STATIC ${QUELT_FUZZ_DIR}/common/ipc_frames.cpp)
    target_include_directories(quelt_fuzz_ipc_model
        PUBLIC ${QUELT_FUZZ_DIR}/common ${PROJECT_SOURCE_DIR}/platform/src)
    target_link_libraries(quelt_fuzz_ipc_model PUBLIC binder::ndk quelt::wire_frames
                                                      quelt::test_support Threads::Threads)
    target_link_libraries(quelt_fuzz_ipc_model PRIVATE quelt::no_rtti)
endif()

# Adds the target's own sources to `target` and links what it needs.
function(quelt_fuzz_setup target name)
    file(GLOB sources CONFIGURE_DEPENDS ${QUELT_FUZZ_DIR}/${name}/*.cpp)
    target_sources(${target} PRIVATE ${sources})
    target_include_directories(${target} PRIVATE ${QUELT_FUZZ_DIR}/common)
    target_link_libraries(${target} PRIVATE quelt::test_support)
    target_link_libraries(${target} PRIVATE quelt::no_rtti)
    if(name STREQUAL "dispatch" OR name STREQUAL "record" OR name STREQUAL "proxy")
        target_link_libraries(${target} PRIVATE quelt::touch binder::ndk)
    else()
        # The ipc layer's frame constants come from its own headers; the code under test is
        # the shipped library, reached through its C API and its sockets only.
        find_package(Threads REQUIRED)
        target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/src)
        target_link_libraries(${target} PRIVATE quelt_fuzz_ipc_model)
    endif()
endfunction()
