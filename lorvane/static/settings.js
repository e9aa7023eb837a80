'use strict';
// The Settings tab: the settings form. Uses kit.js and models.js.
