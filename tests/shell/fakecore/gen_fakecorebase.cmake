# Writes OUT: a class FakeCoreBase with every operation of ITavCore (read from
# IN) answering with a harmless default: false, -1, or an empty value. Run at
# build time, so the test double follows the interface as it changes.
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
  else()
    set(impl "{ return ${ret}(); }")
  endif()
  string(APPEND body "    ${ret} ${name}(${params}) override ${impl}\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}.
#ifndef FAKECOREBASE_H
#define FAKECOREBASE_H

#include \"itavcore.h\"

// Every core operation answering with a default; FakeCore scripts the ones
// the tests need.
class FakeCoreBase : public ITavCore
{
public:
${body}};

#endif // FAKECOREBASE_H
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
