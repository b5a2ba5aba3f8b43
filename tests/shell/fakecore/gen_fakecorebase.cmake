# Writes OUT: a class CLASS (default FakeCoreBase) deriving from BASE (default
# ITavCore, declared in HEADER) with every operation of the interface (read
# from IN) answering with a harmless default: false, -1, null or an empty
# value. Run at build time, so the test double follows the interface as it
# changes.
if(NOT CLASS)
  set(CLASS FakeCoreBase)
endif()
if(NOT BASE)
  set(BASE ITavCore)
endif()
if(NOT HEADER)
  set(HEADER itavcore.h)
endif()
string(TOUPPER "${CLASS}_H" guard)
file(READ "${IN}" text)
string(REGEX MATCHALL "virtual[^;]*= *0" decls "${text}")
set(body "")
foreach(decl IN LISTS decls)
  string(REGEX REPLACE "[ \t\r\n]+" " " decl "${decl}")
  if(NOT decl MATCHES "^virtual ([^(]+[ *&])([A-Za-z_][A-Za-z0-9_]*)\\((.*)\\) *= *0$")
    message(FATAL_ERROR "gen_fakecorebase: cannot read \"${decl}\"")
  endif()
  string(STRIP "${CMAKE_MATCH_1}" ret)
  set(name "${CMAKE_MATCH_2}")
  set(params "${CMAKE_MATCH_3}")
  if(ret STREQUAL "void")
    set(impl "{}")
  elseif(ret STREQUAL "bool")
    set(impl "{ return false; }")
  elseif(ret STREQUAL "int" OR ret STREQUAL "double")
    set(impl "{ return -1; }")
  elseif(ret MATCHES "\\*$")
    set(impl "{ return nullptr; }")
  else()
    set(impl "{ return ${ret}(); }")
  endif()
  string(APPEND body "    ${ret} ${name}(${params}) override ${impl}\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}.
#ifndef ${guard}
#define ${guard}

#include \"${HEADER}\"

// Every operation answering with a default; the fake scripts the ones the
// tests need.
class ${CLASS} : public ${BASE}
{
public:
${body}};

#endif // ${guard}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
