// Page API: updater (placeholder).
