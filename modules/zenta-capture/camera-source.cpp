void registerCameraSource() {}
