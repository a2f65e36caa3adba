void registerPulseCaptures() {}
