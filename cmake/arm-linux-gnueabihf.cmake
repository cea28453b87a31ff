# Cross-build for Debian's armhf (32-bit ARM, hard float) with Debian's
# cross compiler. No sysroot: what the programs need of that architecture
# at run time, Debian installs beside the machine's own (multiarch); the
# sound libraries' headers are the same for every architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Runs what the build makes on this machine.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
