// Answers one element or null. Its own visibility test skips "collapse" and connection: the
// agent's check below decides what the caller is told.
