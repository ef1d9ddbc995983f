# The bench runs the built client as a process.
add_dependencies(${name} qorsa-cli)
target_compile_definitions(${name} PRIVATE QORSA_CLI_BINARY="$<TARGET_FILE:qorsa-cli>")
