# cmake -DPROTOC=... -DPROTO_PATH=... -DPROTOS="a.proto;b.proto" -DSOURCE=x.pbtxt
#       -DBINARY=x.binarypb [-DOUTPUT=x.inc] -P EmbedGraphConfig.cmake
#
# Encodes a text CalculatorGraphConfig into its wire form with protoc (the
# .proto files listed in PROTOS define the option extensions the text uses)
# and writes it to BINARY; with OUTPUT, also writes the bytes as a
# comma-separated list of C character literals, to be included inside an
# array initialiser. A text that does not encode fails the build with
# protoc's message and leaves no BINARY behind.
execute_process(
  COMMAND ${PROTOC} --proto_path=${PROTO_PATH}
          --encode=kit.CalculatorGraphConfig ${PROTOS}
  INPUT_FILE ${SOURCE}
  OUTPUT_FILE ${BINARY}.partial
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${BINARY}.partial)
  message(FATAL_ERROR "${SOURCE}: ${errors}")
endif()
file(RENAME ${BINARY}.partial ${BINARY})
if(NOT OUTPUT)
  return()
endif()
file(READ ${BINARY} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REPEAT "[^,]*," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${SOURCE}; do not edit.\n${bytes}\n")
