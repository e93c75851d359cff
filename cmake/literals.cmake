# The build-time names (-DDisplayName=... and the others) may hold any text,
# quotes and backslashes included; these escape it for the string literals
# the names end up in.

# kv_c_string(<variable> <text>): <text> as the inside of a C string literal.
function(kv_c_string variable text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# kv_rc_string(<variable> <text>): <text> as the inside of an .rc string
# literal, where a backslash starts an escape and a quote is written twice.
function(kv_rc_string variable text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()
