# Cross-build for Debian's arm64 (64-bit ARM) with Debian's cross compiler.
# No sysroot: what the programs need of that architecture at run time,
# Debian installs beside the machine's own (multiarch); the sound
# libraries' headers are the same for every architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Runs what the build makes on this machine.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
