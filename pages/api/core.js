// Page API: core (placeholder).
