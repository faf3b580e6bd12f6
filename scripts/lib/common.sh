# Shared by the stage scripts: paths, the CMake configure-and-build step.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
jobs=$(nproc)

# configure_tree DIR [cmake args...]: configures a tree with Ninja, once. CLATTERBOX_WERROR=ON
# (the test command sets it for its own builds) makes warnings errors and configures again a tree
# made without; otherwise a new tree leaves warnings warnings and an existing one is kept as it is.
configure_tree() {
  local dir=$1; shift
  local werror=${CLATTERBOX_WERROR:-OFF}
  if [ ! -f "$dir/build.ninja" ] ||
    { [ "$werror" = ON ] && ! grep -qx 'CLATTERBOX_WERROR:BOOL=ON' "$dir/CMakeCache.txt"; }; then
    cmake -S "$root" -B "$dir" -G Ninja -DCLATTERBOX_WERROR="$werror" "$@" >/dev/null
  fi
}

# build_tree DIR [cmake args...]: configures (once) and builds a tree.
build_tree() {
  configure_tree "$@"
  cmake --build "$1" -j "$jobs"
}
