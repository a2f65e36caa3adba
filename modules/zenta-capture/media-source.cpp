void registerMediaSource() {}
