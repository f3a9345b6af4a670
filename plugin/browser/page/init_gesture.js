var lastGesture=0;function fireGesture(e){if(!e||!e.isTrusted)return;var now=Date.now();if(lastGesture&&now-lastGesture<2000)return;if(!rawOpen)return;lastGesture=now;openMarker(GESTURE_MARKER+'?nonce='+enc(NONCE));}
addEv('pointerdown',fireGesture,{capture:true,passive:true});addEv('keydown',fireGesture,true);
