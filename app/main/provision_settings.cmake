# Puts the example installation settings beside a freshly built program, so a
# development build starts; an existing file (which a first run completes with
# a generated database key) is never replaced.
if(NOT EXISTS "${DST}")
  file(COPY_FILE "${SRC}" "${DST}")
  file(CHMOD "${DST}" PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
