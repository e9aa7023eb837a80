'use strict';
// The update banner and the update controls of the Settings tab. Uses kit.js.
