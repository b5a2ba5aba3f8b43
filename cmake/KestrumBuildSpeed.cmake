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
# - Precompiled Qt headers: the whole QtCore or QtWidgets module headers
#   precompiled (a 200 MB image) took as long as parsing them, and units
#   that use only QtCore gain nothing. A short list of the Qt headers every
#   window's unit includes (kestrum_qt_pch below, a 135 MB image) is
#   precompiled once per widget library of five units or more: each such
#   unit then took 1 to 5 processor seconds less (units of 7 to 27 s,
#   compiled one at a time on a shared machine, GCC 12), against some 12 to
#   25 s to make the image once per library; the
#   libraries of the core, the wallet and the other QtCore-only code keep
#   compiling without it. -DKESTRUM_PCH=OFF builds without any.
# - Unity builds are left out: units of one folder carry helpers of the same
#   name in anonymous namespaces, which clash once they share a unit.
# - ccache, when present, keeps compiled units between builds (a second
#   build folder or a rebuild after a checkout compiles only what changed).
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

option(KESTRUM_PCH "Precompile the Qt headers shared by the window libraries' units" ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # ccache caches units built with a precompiled header only when told that
  # the header's macros and time stamps may be taken as they are.
  set(launcher "${CCACHE_PROGRAM}")
  if(KESTRUM_PCH)
    set(launcher "${CMAKE_COMMAND}" -E env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
                 "${CCACHE_PROGRAM}")
  endif()
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# The Qt headers nearly every unit of a window library includes, precompiled
# once for that library (see above).
function(kestrum_qt_pch)
  if(NOT KESTRUM_PCH)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_precompile_headers(${target} PRIVATE
        <QtCore/QObject> <QtCore/QString> <QtCore/QStringList> <QtCore/QList> <QtCore/QHash> <QtCore/QMap>
        <QtCore/QSet> <QtCore/QVariant> <QtCore/QDateTime> <QtCore/QByteArray> <QtCore/QDebug>
        <QtCore/QPointer> <QtCore/QTimer> <QtCore/QFile> <QtCore/QDir>
        <QtWidgets/QWidget> <QtWidgets/QDialog> <QtWidgets/QLabel> <QtWidgets/QPushButton>
        <QtWidgets/QLineEdit> <QtWidgets/QBoxLayout> <QtWidgets/QMessageBox>)
    endif()
  endforeach()
endfunction()
