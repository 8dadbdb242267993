// Filled in by the address unit.
