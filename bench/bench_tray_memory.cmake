# Memory of the program in the tray: the process tree's smaps_rollup with the window shown, after
# 60 s minimised (the page let go) and shown again, the shown window being the run's reference.
if(TARGET dv_shell)
  pkg_check_modules(BENCH_TRAY_X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(bench_tray_memory bench_tray_memory.cpp)
  target_compile_definitions(bench_tray_memory PRIVATE DANVELO_EXE_DEFAULT="$<TARGET_FILE:danvelo>")
  target_link_libraries(bench_tray_memory PRIVATE PkgConfig::BENCH_TRAY_X11)
  danvelo_warnings(bench_tray_memory)
  add_dependencies(bench_tray_memory danvelo)
endif()
