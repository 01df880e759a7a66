// Page API: opener (placeholder).
