# Writes the C++ header of the action catalogue from actions.json, at build time:
#   cmake -DCATALOGUE=catalogue/actions.json -DHEADER=<out>/catalogue/actions.hpp -P header.cmake
# The header holds the action names in catalogue order, the tool's name and its description
# (the sentences of "description" joined by ". ", each {action} written out as the action with
# its arguments and its note), and one constant per argument that has a closed set of texts or
# a range. A mistake in the catalogue stops the build here rather than reaching the model.
cmake_minimum_required(VERSION 3.25)

file(READ "${CATALOGUE}" json)

# A C++ string literal of `text`.
function(literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# "set_time" and "value" make kSetTimeValue.
function(constant_name out action argument)
  set(name "k")
  string(REGEX MATCHALL "[a-z0-9]+" words "${action}_${argument}")
  foreach(word IN LISTS words)
    string(SUBSTRING "${word}" 0 1 first)
    string(SUBSTRING "${word}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND name "${first}${rest}")
  endforeach()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# An optional member's text, or "" when it is not there.
function(optional out)
  string(JSON value ERROR_VARIABLE missing GET "${json}" ${ARGN})
  if(missing)
    set(value "")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

string(JSON tool GET "${json}" tool)
string(JSON count LENGTH "${json}" actions)
math(EXPR last "${count} - 1")

set(names "")
set(constants "")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" actions ${i} name)
  if(NOT name MATCHES "^[a-z_]+$")
    message(FATAL_ERROR "${CATALOGUE}: action ${i} has the name \"${name}\"")
  endif()
  if(DEFINED entry_${name})
    message(FATAL_ERROR "${CATALOGUE}: the action ${name} is there twice")
  endif()
  string(APPEND names "    \"${name}\",\n")

  # How the description writes the action: name(argument detail, note,...) note.
  set(entry "${name}")
  string(JSON arguments ERROR_VARIABLE none LENGTH "${json}" actions ${i} arguments)
  if(NOT none AND arguments GREATER 0)
    set(written "")
    math(EXPR lastArgument "${arguments} - 1")
    foreach(j RANGE ${lastArgument})
      string(JSON argument GET "${json}" actions ${i} arguments ${j} name)
      constant_name(constant "${name}" "${argument}")
      set(detail "")
      string(JSON choices ERROR_VARIABLE noChoices LENGTH "${json}" actions ${i} arguments ${j} one_of)
      string(JSON lo ERROR_VARIABLE noRange GET "${json}" actions ${i} arguments ${j} range 0)
      if(NOT noChoices)
        set(items "")
        math(EXPR lastChoice "${choices} - 1")
        foreach(k RANGE ${lastChoice})
          string(JSON choice GET "${json}" actions ${i} arguments ${j} one_of ${k})
          if(k GREATER 0)
            string(APPEND detail "/")
            string(APPEND items ", ")
          endif()
          string(APPEND detail "${choice}")
          literal(quoted "${choice}")
          string(APPEND items "${quoted}")
        endforeach()
        string(APPEND constants
          "inline constexpr std::array<std::string_view, ${choices}> ${constant} = {${items}};\n")
      elseif(NOT noRange)
        string(JSON hi GET "${json}" actions ${i} arguments ${j} range 1)
        set(detail "${lo}..${hi}")
        string(APPEND constants "inline constexpr Range ${constant}{${lo}, ${hi}};\n")
      else()
        optional(type actions ${i} arguments ${j} type)
        optional(example actions ${i} arguments ${j} example)
        set(detail "${type}${example}")
      endif()
      optional(note actions ${i} arguments ${j} note)
      if(j GREATER 0)
        string(APPEND written ",")
      endif()
      string(APPEND written "${argument}")
      if(NOT detail STREQUAL "")
        string(APPEND written " ${detail}")
      endif()
      if(NOT note STREQUAL "")
        string(APPEND written ", ${note}")
      endif()
    endforeach()
    string(APPEND entry "(${written})")
  endif()
  optional(note actions ${i} note)
  if(NOT note STREQUAL "")
    string(APPEND entry " ${note}")
  endif()
  set(entry_${name} "${entry}")
  set(uses_${name} 0)
endforeach()

# The description: every action is named by exactly one {placeholder}.
set(description "")
string(JSON sentences LENGTH "${json}" description)
math(EXPR lastSentence "${sentences} - 1")
foreach(i RANGE ${lastSentence})
  string(JSON sentence GET "${json}" description ${i})
  string(REGEX MATCHALL "{[^}]*}" refs "${sentence}")
  foreach(ref IN LISTS refs)
    string(REGEX REPLACE "^{(.*)}$" "\\1" name "${ref}")
    if(NOT DEFINED entry_${name})
      message(FATAL_ERROR "${CATALOGUE}: the description names ${ref}, which is no action")
    endif()
    math(EXPR uses_${name} "${uses_${name}} + 1")
    string(REPLACE "${ref}" "${entry_${name}}" sentence "${sentence}")
  endforeach()
  if(i GREATER 0)
    string(APPEND description ". ")
  endif()
  string(APPEND description "${sentence}")
endforeach()
string(APPEND description ".")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" actions ${i} name)
  if(NOT uses_${name} EQUAL 1)
    message(FATAL_ERROR "${CATALOGUE}: the description names {${name}} ${uses_${name}} times, not once")
  endif()
endforeach()

literal(toolLiteral "${tool}")
literal(descriptionLiteral "${description}")
file(WRITE "${HEADER}" "\
// Made at build time by catalogue/header.cmake from catalogue/actions.json: edit that file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamiro {

inline constexpr std::size_t kActionCount = ${count};

// The world actions the model is offered, in catalogue order.
inline constexpr std::array<std::string_view, kActionCount> actions = {
${names}};

namespace catalogue {

inline constexpr std::string_view kToolName = ${toolLiteral};

// What the tool tells the model about each action and its arguments.
inline constexpr std::string_view kDescription = ${descriptionLiteral};

// The bounds of an integer argument, both allowed.
struct Range {
  std::int64_t min, max;
};

// The closed sets of texts and the ranges that the description names for an argument.
${constants}
}  // namespace catalogue
}  // namespace tamiro
")
