# Runs vqk_password_tool.exe under Wine: it creates a key file, refuses to
# replace it, and encrypts a password read from standard input into a value
# that the host's OpenSSL decrypts to the length, the password and the fill.
# Variables: RUNNER, PREFIX, PROGRAM, WORK_DIR.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(key_file "${WORK_DIR}/password.key")
set(password "s3cret: pass;word")
file(WRITE "${WORK_DIR}/input" "${password}\r\n")

function(run_tool result output)
  execute_process(COMMAND "${RUNNER}" "${PREFIX}" "${PROGRAM}" ${ARGN}
                  INPUT_FILE "${WORK_DIR}/input" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(${result} "${rc}" PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

run_tool(rc out create-key "${key_file}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "create-key failed (${rc}): ${out}")
endif()
file(READ "${key_file}" key)
string(STRIP "${key}" key)
if(NOT key MATCHES "^[0-9A-F]+$" OR NOT key MATCHES "^................................$")
  message(FATAL_ERROR "not a key: '${key}'")
endif()

run_tool(rc out create-key "${key_file}")
file(READ "${key_file}" again)
string(STRIP "${again}" again)
if(NOT rc EQUAL 2 OR NOT out MATCHES "Failed to create key file '" OR NOT again STREQUAL key)
  message(FATAL_ERROR "an existing key file was not kept (${rc}): ${out}")
endif()

run_tool(rc value encrypt "${key_file}")
string(STRIP "${value}" value)
if(NOT rc EQUAL 0 OR NOT value MATCHES "^aes-128-cbc\\$[0-9a-f]+$")
  message(FATAL_ERROR "encrypt failed (${rc}): ${value}")
endif()
# 16 bytes of IV, then length (4), password (17) and 11 fill bytes of 17.
string(SUBSTRING "${value}" 12 32 iv)
string(SUBSTRING "${value}" 44 -1 cipher_hex)
string(LENGTH "${cipher_hex}" cipher_digits)
if(NOT cipher_digits EQUAL 64)
  message(FATAL_ERROR "unexpected ciphertext length ${cipher_digits}")
endif()
find_program(OPENSSL openssl REQUIRED)
file(WRITE "${WORK_DIR}/cipher.hex" "${cipher_hex}")
execute_process(COMMAND sh -c "printf '%s' \"$(cat cipher.hex)\" | sed 's/../\\\\x&/g' | xargs -0 printf | \"${OPENSSL}\" enc -d -aes-128-cbc -nopad -K ${key} -iv ${iv} | od -An -tx1 -v | tr -d ' \\n'"
                WORKING_DIRECTORY "${WORK_DIR}" OUTPUT_VARIABLE plain_hex RESULT_VARIABLE rc)
set(expected "00000011")
string(HEX "${password}" password_hex)
string(APPEND expected "${password_hex}")
foreach(i RANGE 1 11)
  string(APPEND expected "11")
endforeach()
if(NOT rc EQUAL 0 OR NOT plain_hex STREQUAL expected)
  message(FATAL_ERROR "decrypted '${plain_hex}', expected '${expected}'")
endif()
