// Keeps the library non-empty until the client lands.
