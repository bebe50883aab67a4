// Render engine.
