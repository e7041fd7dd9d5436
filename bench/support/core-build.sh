# Sourced by the compile-cache benchmarks: this project's core libraries as
# the sources of a build. Copies them to $work/src, sets `sources` (paths
# relative to it; the .cpp files of the libraries in $LIBS, default support,
# dwarf and mccas) and `build` ($work/build, holding a Makefile with one rule
# per object, C++20 -O2 -g, for make -j with CXX set by the caller).
prepare_core_build() {
  mkdir -p "$work/src"
  local lib i
  for lib in support dwarf mccas cas; do
    cp -r "$SRC_DIR/core-boundary/$lib" "$work/src/$lib"
  done
  local libs=${LIBS:-support dwarf mccas}
  mapfile -t sources < <(cd "$work/src" && for lib in $libs; do ls "$lib"/src/*.cpp; done)
  build="$work/build"
  mkdir -p "$build"
  {
    printf 'INC := -I%s/support/include -I%s/cas/include -I%s/dwarf/include -I%s/mccas/include\n' \
      "$work/src" "$work/src" "$work/src" "$work/src"
    printf 'OBJS :='
    for i in "${!sources[@]}"; do printf ' o%d.o' "$i"; done
    printf '\nall: $(OBJS)\n'
    for i in "${!sources[@]}"; do
      printf 'o%d.o: %s/%s\n\t$(CXX) -std=c++20 -O2 -g $(INC) -MD -c $< -o $@\n' \
        "$i" "$work/src" "${sources[$i]}"
    done
  } >"$build/Makefile"
}

# Milliseconds of one full build of $build (objects removed first) with
# CXX="$*" and make -j$JOBS.
timed_build() {
  rm -f "$build"/*.o "$build"/*.d
  local t0 t1
  t0=$(date +%s%N)
  make -s -C "$build" -j"$JOBS" CXX="$*" >/dev/null
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
