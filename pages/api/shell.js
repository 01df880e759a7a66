// Page API: shell (placeholder).
