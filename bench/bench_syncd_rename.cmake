# It starts the built qorsad (and qorsa-cli) with the fake cloud and waits out their real
# debounce and round times even at its smallest size.
set(smoke_timeout 180)
