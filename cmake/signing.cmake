# Signing of the programs. The agent serves only an app whose file carries a
# detached minisign signature (prehashed) beside it, made with the secret key
# whose public key is pinned into the agent; the trusted comment names the
# signer.
#
# TWK_PROGRAM_SIGNING_KEY names an unencrypted minisign secret key file
# (minisign -G -W). Without one, the build makes a key pair in its own build
# folder once and says so: programs of such a build are trusted only by
# agents of the same build folder. The secret key never leaves the folder it
# is in; only its public key line is pinned.

set(TWK_PROGRAM_SIGNING_KEY "" CACHE FILEPATH
    "unencrypted minisign secret key file that signs the programs (empty: a key made in the build folder)")
set(TWK_PROGRAM_SIGNER "Tarnwick SAS")

find_program(TWK_MINISIGN minisign PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

set(signing_folder ${PROJECT_BINARY_DIR}/signing)
if(TWK_PROGRAM_SIGNING_KEY)
  set(TWK_PROGRAM_SECRET_KEY ${TWK_PROGRAM_SIGNING_KEY})
  set(program_public_key_file ${signing_folder}/given.pub)
  file(MAKE_DIRECTORY ${signing_folder})
  execute_process(
    COMMAND ${TWK_MINISIGN} -R -s ${TWK_PROGRAM_SECRET_KEY} -p ${program_public_key_file}
    INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE recreated)
  if(NOT recreated EQUAL 0)
    message(FATAL_ERROR "TWK_PROGRAM_SIGNING_KEY is no unencrypted minisign secret key")
  endif()
else()
  set(TWK_PROGRAM_SECRET_KEY ${signing_folder}/program.key)
  set(program_public_key_file ${signing_folder}/program.pub)
  if(NOT EXISTS ${TWK_PROGRAM_SECRET_KEY})
    file(MAKE_DIRECTORY ${signing_folder})
    file(CHMOD ${signing_folder} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(
      COMMAND ${TWK_MINISIGN} -G -W -p ${program_public_key_file} -s ${TWK_PROGRAM_SECRET_KEY}
      INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "could not make a program signing key in ${signing_folder}")
    endif()
  endif()
  message(STATUS "No TWK_PROGRAM_SIGNING_KEY: the programs are signed with the key made in "
                 "${signing_folder}; only agents of this build trust them")
endif()

file(STRINGS ${program_public_key_file} public_key_lines)
list(GET public_key_lines 1 TWK_PROGRAM_PUBLIC_KEY)
if(NOT TWK_PROGRAM_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/=]+$")
  message(FATAL_ERROR "${program_public_key_file} holds no minisign key line")
endif()

# twk_sign_program(<target>)
# Writes <program>.minisig beside the target's file each time it is built.
function(twk_sign_program target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${TWK_MINISIGN} -S -q -s ${TWK_PROGRAM_SECRET_KEY} -m $<TARGET_FILE:${target}>
            -x $<TARGET_FILE:${target}>.minisig -t ${TWK_PROGRAM_SIGNER}
    VERBATIM)
endfunction()
