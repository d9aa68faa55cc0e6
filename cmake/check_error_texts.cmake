cmake_minimum_required(VERSION 3.25)
# Fails when an error text is written as a literal where it is raised or returned
# (`CommandError("...")`, `Status::error("...")`, `Result<T>::error("...")`, `SqlError("...")`,
# `std::runtime_error("...")`, `failed("...")`, ...) instead of a named constant beside the code.
# Run with -DSOURCE_DIR=<folder whose src/ is checked> [-DSTAMP=<file touched on success>].
file(GLOB_RECURSE files ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp)
list(SORT files)

# A call that raises or returns an error, its argument list opened by a string literal (also
# through std::string("...")).
set(ws "[ \t\r\n]*")
set(raisers "CommandError|Status::error|SqlError|MemoryError|ValueError|[A-Za-z]+_error|fail_now|failed|fail")
set(site "((^|[^A-Za-z0-9_])(${raisers})|>::error)${ws}[({]${ws}(std::string${ws}\\(${ws})?\"")

set(errors "")
foreach(f ${files})
  file(READ ${f} text)
  if(NOT text MATCHES "\"")
    continue()
  endif()
  # Comments may quote a text; they are not sites. A "//" inside a literal cuts the line short,
  # which can only hide a site after it on the same line.
  string(REGEX REPLACE "//[^\n]*" "" code "${text}")
  string(REGEX MATCHALL "${site}[^\"\n]*" found "${code}")
  foreach(m ${found})
    string(REGEX REPLACE "^[^A-Za-z0-9_>]" "" m "${m}")
    string(REGEX REPLACE "[ \t\r\n]+" " " m "${m}")
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
    list(APPEND errors "${rel}: ${m}\"")
  endforeach()
endforeach()

if(errors)
  string(REPLACE ";" "\n  " listing "${errors}")
  message(FATAL_ERROR "Error texts written as literals where they are raised; make each a named constant "
                      "beside the code (filled by core::format when it has fields):\n  ${listing}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
