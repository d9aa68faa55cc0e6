# Writes `text` to `path` only when it differs from what the file holds, so a build that makes the
# same file again does not rebuild what depends on it.
function(velmo_write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${path} "${text}")
  endif()
endfunction()
