# The -posix flavour carries the full C++ thread library.
set(CMAKE_C_COMPILER ${TALLY_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALLY_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TALLY_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TALLY_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Runtime linked in statically: the binaries import nothing but Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
