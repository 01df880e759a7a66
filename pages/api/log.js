// Page API: log (placeholder).
