# What the build spends its time on, and what is done about it (measured with
# the per-step times of .ninja_log and single units compiled by hand; the
# README's "Build times" gives the figures):
#
# - Nearly all of it is compiling: every unit parses 100,000 lines and more
#   of Qt headers, then instantiates Qt's templates; the optimiser's share
#   grows with its level. Release is the default and optimises at -O2, with
#   no debug information: -O3 took up to a quarter more time on the larger
#   units for nothing the benchmarks need, debug information a third more.
#   -DCMAKE_BUILD_TYPE=RelWithDebInfo (or Debug) builds for a debugger.
# - Precompiled Qt headers were measured and left out: a unit compiled with
#   QtCore's or QtWidgets' headers precompiled took as long or longer, since
#   reading the 200 MB header image costs what parsing saved. Measured again
#   with a short list of the Qt headers the windows' units include (QObject,
#   QString and the containers, QDateTime, QVariant, QWidget, QDialog, QLabel,
#   QPushButton, QLineEdit, the box layouts, QMessageBox; a 135 MB image),
#   eight units compiled one at a time with and without it: large window
#   units took 1 to 5 processor seconds less, small ones (infowidget.cpp) and
#   some QtCore-only ones (dbmanager.cpp) about 1 s more, and the image costs
#   13 to 25 s to make once per library. Over the try-out's window libraries
#   that nets a few per cent at best, inside what a shared machine's noise
#   moves, while ccache must be made sloppy to cache such units and each
#   library's build folder gains 135 MB: still left out. Measured a third
#   time in whole builds, as a build runs its units (eight at once): one
#   image made once and used by every target (17 QtCore headers, 116 MB; with
#   12 QtWidgets headers added for the targets that link QtWidgets, 145 MB)
#   against none, two builds of kestrum_tryout without ccache on the same
#   machine: compiling took 1405 processor seconds with the images against
#   1092 without. Every unit pays for reading its image: a unit with nothing
#   in it (an empty moc unit, a small resource) went from 0.1 to 3.5-4.7 s,
#   and the large window units took 4 to 9 s more, not less. Left out.
# - A target's moc and uic start with the build (AUTOGEN_ORIGIN_DEPENDS off,
#   below), so the program's libraries no longer wait for each other.
# - moc runs without the compiler's own include folders (kestrum-moc.sh.in,
#   set as AUTOMOC_EXECUTABLE of every target): moc reads every header it can
#   find, and with them it read all of the C++ standard library's headers the
#   Qt headers include, two thirds of its time (one header: 1.4 processor
#   seconds with them, 0.44 without). The whole tree's moc and uic took 258
#   processor seconds instead of 625, and each of the 343 files they make
#   came out byte for byte the same.
# - kestrum_tryout builds only what a try-out starts: not the serial
#   printer's driver, which it never loads (cmake/KestrumTargets.cmake).
# - Unity builds are on: a target's units are compiled eight to a unit, so
#   the Qt headers are parsed and their templates instantiated once per eight
#   files instead of once per file. Two scratch builds of kestrum_tryout
#   without ccache, one after the other on the same 8-core machine: 874
#   processor seconds and 120 s without, 481 and 78 s with (eight to a unit;
#   four to a unit took 526 and 82 s). Helpers of two units of one target
#   must then differ in name, or be shared from a header; every target also
#   builds as one whole unit. -DCMAKE_UNITY_BUILD=OFF builds each file on its
#   own, for a quicker rebuild after editing one file.
# - A class's moc output is compiled with its own .cpp, which includes
#   "moc_<header>.cpp" at its end, so it shares that unit's headers instead of
#   a unit per target (mocs_compilation.cpp) parsing them all again. Scratch
#   builds of kestrum_tryout without ccache, taken in turns on a shared
#   machine: 594 and 524 processor seconds without, 415 and 484 with.
#   Headers without a .cpp of the same name stay in mocs_compilation.cpp.
# - A target's resources (.qrc) are built in a library of their own
#   (kestrum_add_resources below): in a Ninja build a target's rcc step waits
#   for every library the target links, and the target's units wait for its
#   rcc step, so the units of the store, the settings and the wallet windows
#   waited for the whole of kestrum_common to be compiled and archived.
# - ccache, when present, keeps compiled units between builds (a second
#   build folder or a rebuild after a checkout compiles only what changed).
# - Programs and libraries are linked by gold where the compiler can use it
#   (it comes with binutils): the suites and benchmarks are some 110 programs,
#   each linked against the static libraries it tests and Qt. Relinking all
#   of them at eight at once took 174 and 181 processor seconds with the
#   default linker, 56 and 61 with gold; the run paths came out the same.
# A sanitizer build keeps its debug information by default: its reports name
# source lines.
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  if(KESTRUM_SANITIZE)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
  else()
    set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
  endif()
endif()
foreach(language C CXX)
  set(CMAKE_${language}_FLAGS_RELEASE "-O2 -DNDEBUG")
endforeach()

if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
endif()

# A target's moc and uic start as soon as the build does, not after every
# library it links was built (CMake's default): nothing here generates a file
# another target's moc or uic reads, and the default made the program's
# libraries wait for each other in a chain at the end of a build.
set(CMAKE_AUTOGEN_ORIGIN_DEPENDS OFF)

include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=gold" KESTRUM_LINKER_GOLD)
if(KESTRUM_LINKER_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# moc without the standard library's headers (cmake/kestrum-moc.sh.in): for
# every target with AUTOMOC, once every folder was added.
function(kestrum_use_lean_moc)
  if(NOT TARGET Qt6::moc OR NOT CMAKE_HOST_UNIX)
    return()
  endif()
  get_target_property(moc Qt6::moc IMPORTED_LOCATION)
  if(NOT moc)
    get_target_property(moc Qt6::moc LOCATION)
  endif()
  set(implicit)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES)
    list(APPEND implicit "\"${dir}\"")
  endforeach()
  list(REMOVE_DUPLICATES implicit)
  list(JOIN implicit " " KESTRUM_MOC_IMPLICIT_DIRS)
  set(KESTRUM_MOC "${moc}")
  set(wrapper "${CMAKE_BINARY_DIR}/kestrum-moc.sh")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/kestrum-moc.sh.in" "${wrapper}" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  _kestrum_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      set_target_properties(${target} PROPERTIES AUTOMOC_EXECUTABLE "${wrapper}")
    endif()
  endforeach()
endfunction()

function(_kestrum_collect_targets directory result)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    _kestrum_collect_targets("${subdirectory}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${result} ${targets} PARENT_SCOPE)
endfunction()

# Builds `qrc` into a static library of its own (<target>_resources) that
# `target` links; code reaches it with Q_INIT_RESOURCE as before.
function(kestrum_add_resources target qrc)
  set(library ${target}_resources)
  add_library(${library} STATIC ${qrc})
  target_link_libraries(${library} PUBLIC Qt6::Core)
  target_link_libraries(${target} PUBLIC ${library})
endfunction()
